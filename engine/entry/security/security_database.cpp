// security_database.cpp: the process's password store, the login check,
// the request that reads USERS rows and the guard on the security database
// file.
#include "engine/entry/security/security_database.h"

#include <crypt.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/config/config.h"
#include "common/memory/scope_guard.h"
#include "common/memory/wipe.h"
#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr const char* kSalt = "Vq";
constexpr size_t kSaltLength = 2;
constexpr size_t kCryptLength = kSaltLength + kPasswordHashLength;  // what DES crypt gives
constexpr size_t kMaxUserName = kUserNameBytes - 1;
constexpr const char* kSecurityDatabaseName = "security.kvb";

// The one store of the process.  mutex serialises lookups and guards every
// member; it is never held inside the scheduler.
struct PasswordStore {
    std::mutex mutex;
    SecurityDatabaseLink link;
    void* handle = nullptr;  // the live attachment, or null
    int32_t other_databases = 0;
};

PasswordStore& store() {
    static PasswordStore instance;
    return instance;
}

std::atomic<LoginFailureWait> g_failure_wait{nullptr};

// Leaves the scheduler for its lifetime when the thread holds it.
class SchedulerLeave {
public:
    SchedulerLeave() : held_(SCH_thread_holds_engine()) {
        if (held_)
            SCH_release_engine();
    }
    ~SchedulerLeave() {
        if (held_)
            SCH_acquire_engine();
    }
    SchedulerLeave(const SchedulerLeave&) = delete;
    SchedulerLeave& operator=(const SchedulerLeave&) = delete;

private:
    bool held_;
};

// crypt(key, "Vq") less the salt into out (kPasswordHashLength + 1 bytes).
// -> false when crypt fails or answers a failure token.
bool crypt_less_salt(const char* key, char* out) {
    auto data = std::make_unique<crypt_data>();
    auto wipe_state = make_scope_guard([&] { MEM_wipe(data.get(), sizeof(crypt_data)); });
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* result = crypt_r(key, kSalt, data.get());
    out[0] = 0;
    if (!result || std::strlen(result) != kCryptLength || std::strncmp(result, kSalt, kSaltLength) != 0)
        return false;
    std::memcpy(out, result + kSaltLength, kPasswordHashLength);
    out[kPasswordHashLength] = 0;
    return true;
}

// Whether a and b (kPasswordHashLength bytes each) are equal, in a time
// that does not depend on where they differ.
bool same_hash(const char* a, const char* b) {
    unsigned char difference = 0;
    for (size_t i = 0; i < kPasswordHashLength; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

void detach_locked(PasswordStore& s) {
    if (s.handle && s.link.detach)
        s.link.detach(s.link.cookie, s.handle);
    s.handle = nullptr;
}

// Looks name up with the store's mutex held -> the answer; failed with the
// store detached.
UserLookup lookup_locked(PasswordStore& s, const char* name, SecurityUserRow* row, QEL_STATUS* status) {
    if (!s.handle) {
        if (!s.link.attach)
            return UserLookup::failed;
        s.handle = s.link.attach(s.link.cookie, status);
        if (!s.handle)
            return UserLookup::failed;
    }
    *row = SecurityUserRow{};
    const UserLookup answer = s.link.lookup(s.link.cookie, s.handle, name, row, status);
    if (answer == UserLookup::failed)
        detach_locked(s);
    // With no other database open, nothing keeps the attachment.
    if (s.other_databases <= 0)
        detach_locked(s);
    return answer;
}

[[noreturn]] void refuse_login() {
    {
        SchedulerLeave leave;
        const LoginFailureWait wait = g_failure_wait.load();
        const int32_t delay = CONF_read_login_failure_delay();
        if (wait)
            wait(delay);
        else if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    ERRS_post_error(qel_login);
}

// The client's H: from a clear password, or as sent (H or "Vq" + H).
// -> false when none can be had (the login then fails).
bool client_hash(const char* password, const char* hashed, char* hash) {
    if (password)
        return SECDB_hash_password(password, hash);
    const size_t length = std::strlen(hashed);
    const char* start = hashed;
    if (length == kCryptLength && std::strncmp(hashed, kSalt, kSaltLength) == 0)
        start += kSaltLength;
    else if (length != kPasswordHashLength)
        return false;
    std::memcpy(hash, start, kPasswordHashLength);
    hash[kPasswordHashLength] = 0;
    return true;
}

}  // namespace

// Every entry below takes the store's mutex outside the scheduler: a
// lookup holds it across its calls to the security database, which need
// the scheduler.
void SECDB_install_link(const SecurityDatabaseLink* link) {
    SchedulerLeave leave;
    PasswordStore& s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    detach_locked(s);
    s.link = link ? *link : SecurityDatabaseLink{};
}

void SECDB_retain() {
    SchedulerLeave leave;
    PasswordStore& s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    ++s.other_databases;
}

void SECDB_release() {
    SchedulerLeave leave;
    PasswordStore& s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.other_databases <= 0)
        return;
    if (--s.other_databases == 0)
        detach_locked(s);
}

bool SECDB_attached() {
    SchedulerLeave leave;
    PasswordStore& s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.handle != nullptr;
}

void SECDB_get_path(char* buffer) { vtd__path_in_root(buffer, kSecurityDatabaseName); }

bool SECDB_hash_password(std::string_view password, char* hash) {
    std::string key(password);
    auto wipe_key = make_scope_guard([&] { MEM_wipe(key.data(), key.size()); });
    return crypt_less_salt(key.c_str(), hash);
}

void SECDB_install_failure_wait(LoginFailureWait wait) { g_failure_wait.store(wait); }

void SECDB_verify_user(const char* user_name, const char* password, const char* hashed_password, char* name_out,
                       int32_t* user_id, int32_t* group_id, int32_t* node) {
    *user_id = *group_id = -1;
    *node = 0;
    name_out[0] = 0;
    const size_t length = user_name ? std::strlen(user_name) : 0;
    if (!length || length > kMaxUserName)
        refuse_login();  // a longer name is refused, never cut to another user's
    for (size_t i = 0; i < length; ++i) {
        const char c = user_name[i];
        name_out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    name_out[length] = 0;
    if (!password == !hashed_password)
        refuse_login();

    // Both hashes are made before the lookup, so a known and an unknown
    // user cost the same.
    char hash[kPasswordHashLength + 1] = {};
    char expected[kPasswordHashLength + 1] = {};
    auto wipe_hashes = make_scope_guard([&] {
        MEM_wipe(hash, sizeof hash);
        MEM_wipe(expected, sizeof expected);
    });
    bool usable = client_hash(password, hashed_password, hash);
    usable = crypt_less_salt(usable ? hash : "", expected) && usable;

    SecurityUserRow row;
    auto wipe_row = make_scope_guard([&] { MEM_wipe(&row, sizeof row); });
    UserLookup answer;
    QEL_STATUS lookup_status[20] = {};
    {
        SchedulerLeave leave;
        PasswordStore& s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        answer = s.link.lookup ? lookup_locked(s, name_out, &row, lookup_status) : UserLookup::failed;
    }
    if (answer == UserLookup::failed)
        ERRS_post_error(qel_psw_attach);
    const bool stored_usable = !row.password_null && std::strlen(row.password) >= kPasswordHashLength;
    const bool equal = same_hash(expected, stored_usable ? row.password : "___________");
    if (answer != UserLookup::found || !usable || !stored_usable || !equal)
        refuse_login();
    *user_id = row.user_id;
    *group_id = row.group_id;
}

BlrBytes SECDB_users_blr(std::span<const char* const> columns, uint8_t column_bytes,
                         std::optional<std::string_view> user_name) {
    BlrBytes blr = {blr_version5, blr_begin, blr_message, 0};
    BLR_append_word(blr, 1 + 2 * columns.size());
    BLR_append(blr, {blr_short, 0});
    for (size_t i = 0; i < columns.size(); ++i)
        BLR_append(blr, {blr_cstring2, 3, 0, column_bytes, 0, blr_short, 0});
    BLR_append(blr, {blr_for, blr_rse, 1, blr_relation});
    BLR_append_name(blr, "USERS");
    BLR_append(blr, {0});
    if (user_name) {
        BLR_append(blr, {blr_boolean, blr_eql, blr_field, 0});
        BLR_append_name(blr, "USER_NAME");
        BLR_append(blr, {blr_literal, blr_text2, 3, 0});
        BLR_append_word(blr, user_name->size());
        blr.insert(blr.end(), user_name->begin(), user_name->end());
    }
    BLR_append(blr, {blr_end, blr_send, 0, blr_begin, blr_assignment, blr_literal, blr_long, 0, 1, 0, 0, 0,
                     blr_parameter, 0, 0, 0});
    for (size_t i = 0; i < columns.size(); ++i) {
        BLR_append(blr, {blr_assignment, blr_field, 0});
        BLR_append_name(blr, columns[i]);
        BLR_append(blr, {blr_parameter2, 0});
        BLR_append_word(blr, 1 + 2 * i);
        BLR_append_word(blr, 2 + 2 * i);
    }
    BLR_append(blr, {blr_end, blr_send, 0, blr_assignment, blr_literal, blr_long, 0, 0, 0, 0, 0, blr_parameter, 0, 0, 0,
                     blr_end, blr_eoc});
    return blr;
}

void SECDB_check_attach(const char* expanded_name, const UserIdentity* user, bool internal) {
    if (internal || (user && (user->flags & USR_sysdba)))
        return;
    char path[KO_PATH_LENGTH];
    SECDB_get_path(path);
    struct stat security_file {};
    struct stat attached_file {};
    if (::stat(path, &security_file) != 0 || ::stat(expanded_name, &attached_file) != 0)
        return;  // no such file: not the security database
    if (security_file.st_dev == attached_file.st_dev && security_file.st_ino == attached_file.st_ino)
        ERRS_post_error(qel_adm_task_denied);
}

}  // namespace Kolvane
