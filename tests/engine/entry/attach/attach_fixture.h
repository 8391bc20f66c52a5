// attach_fixture.h: a scratch root for the attach, create and detach tests:
// configuration, lock table and message file of its own, logins served by
// an in-memory USERS table, and parameter blocks built item by item.
#pragma once

// Using it:
//
//   class MyTest : public Kolvane::test::AttachTest {};
//   TEST_F(MyTest, Attaches) {
//       EngineHandle db = 0;
//       ASSERT_EQ(create("a.kdb", dpb().user("SYSDBA", "masterkey"), &db), 0) << status_text();
//       EXPECT_EQ(detach(&db), 0);
//   }
//
// Logins: SYSDBA / masterkey and ALICE / secret.  Every handle a test
// leaves open is detached by the fixture, and the directory goes with it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/config/directory_list.h"
#include "common/errors/exceptions.h"
#include "common/errors/status_vector.h"
#include "common/ipc/lock_manager.h"
#include "common/ipc/lock_table.h"
#include "common/threads/scheduler.h"
#include "engine/entry/attach/attach_database.h"
#include "engine/entry/attach/database_list.h"
#include "engine/entry/context/engine_context.h"
#include "engine/entry/context/entry_checks.h"
#include "engine/entry/engine_start.h"
#include "engine/entry/security/security_database.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/changes/transaction_end.h"
#include "qvapi.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {

// A database parameter block, item by item.
class Dpb {
public:
    Dpb() : bytes_{qel_dpb_version1} {}
    Dpb& text(uint8_t code, const std::string& value) {
        bytes_.push_back(code);
        bytes_.push_back(static_cast<uint8_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Dpb& number(uint8_t code, uint32_t value, uint8_t length = 4) {
        bytes_.push_back(code);
        bytes_.push_back(length);
        for (uint8_t i = 0; i < length; ++i)
            bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    Dpb& user(const std::string& name, const std::string& password) {
        return text(qel_dpb_user_name, name).text(qel_dpb_password, password);
    }
    Dpb& sysdba() { return user("SYSDBA", "masterkey"); }
    Dpb& alice() { return user("ALICE", "secret"); }
    Dpb& raw(std::initializer_list<uint8_t> more) {
        bytes_.insert(bytes_.end(), more);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class AttachTest : public ::testing::Test {
protected:
    // config: more lines of kolvane.conf.  A child process of a test gets
    // its parent's root through KO_ATTACH_ROOT and shares its lock table,
    // and the named objects of the platform (the lock table's mutex, the
    // wake-up signals of processes) through the KO_PLATFORM_DIR it
    // inherits: without them the two would not exclude or wake each other.
    explicit AttachTest(const std::string& config = "") {
        const char* parent = std::getenv("KO_ATTACH_ROOT");
        root_ = parent ? parent : dir_.str();
        env_.set("KOLVANE", root_);
        env_.set("KOLVANE_LOCK", root_);
        const char* platform = std::getenv("KO_PLATFORM_DIR");
        if (!parent || !platform || !*platform)
            env_.set("KO_PLATFORM_DIR", dir_ / "platform");
#ifdef KO_TEST_BINARY_DIR
        env_.set("QEL_MSGS", std::string(KO_TEST_BINARY_DIR) + "/kolvane.msg");
#endif
        DIR_reset_for_tests();
        CONF_set_file_optional(true);
        if (root_ == dir_.str())
            dir_.write("kolvane.conf", "RootDirectory = " + root_ + "\n" + config);
        CONF_reload_for_tests((root_ + "kolvane.conf").c_str());
        // The start-up installs the engine's own link, which the test's
        // USERS table then replaces.
        ENG_start_engine();
        users_["SYSDBA"] = stored("masterkey");
        users_["ALICE"] = stored("secret");
        SecurityDatabaseLink link{&AttachTest::link_attach, &AttachTest::link_lookup, &AttachTest::link_detach, this};
        SECDB_install_link(&link);
        SECDB_install_failure_wait(&no_wait);
    }

    // Puts the test's USERS table behind the store again.
    void install_test_users() {
        SecurityDatabaseLink link{&AttachTest::link_attach, &AttachTest::link_lookup, &AttachTest::link_detach, this};
        SECDB_install_link(&link);
    }
    ~AttachTest() override {
        // What a test left open goes, its transactions rolled back first.
        for (EngineHandle& handle : open_) {
            if (!ENG_handle_object<AttachmentRecord>(handle, EngineHandleKind::attachment))
                continue;
            in_attachment(handle, [](EngineContext* context) {
                while (TransactionRecord* transaction = context->attachment->transactions)
                    TRN_rollback(context, transaction, false);
            });
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            EXPECT_EQ(ENG_detach_database(status, &handle), 0) << "left open by the test";
        }
        EXPECT_EQ(ENG_first_database(), nullptr) << "a database is still open";
        SECDB_install_link(nullptr);
        SECDB_install_failure_wait(nullptr);
        LOCK_unmap_table();
        env_.restore();
        DatabaseDirectoryList::instance().drop_entries();
        DIR_reset_for_tests();
        CONF_reload_for_tests(nullptr);
    }

    // Rewrites kolvane.conf with more lines (after RootDirectory) and reads
    // it again, the database list with it.
    void configure(const std::string& lines) {
        test::write_file(path("kolvane.conf"), "RootDirectory = " + root_ + "\n" + lines);
        CONF_reload_for_tests(path("kolvane.conf").c_str());
        DatabaseDirectoryList::instance().drop_entries();
    }

    // A name in the test's root (the scratch directory, ending in "/").
    std::string path(const std::string& name) const { return root_ + name; }
    const std::string& root() const { return root_; }
    QEL_STATUS* status() { return status_; }
    std::string status_text() const { return std::to_string(status_[1]); }

    // Names without a "/" are taken in the root; others as they are.
    std::string full_name(const std::string& name) const {
        return name.find('/') == std::string::npos ? path(name) : name;
    }

    QEL_STATUS create(const std::string& name, const Dpb& dpb, EngineHandle* handle) {
        const std::string full = full_name(name);
        const QEL_STATUS code = ENG_create_database(status_, 0, full.c_str(), handle,
                                                    static_cast<uint16_t>(dpb.bytes().size()), dpb.bytes().data(), 0,
                                                    nullptr);
        remember(handle);
        return code;
    }
    QEL_STATUS attach(const std::string& name, const Dpb& dpb, EngineHandle* handle) {
        return attach_as_given(full_name(name), dpb, handle);
    }
    QEL_STATUS attach_as_given(const std::string& full, const Dpb& dpb, EngineHandle* handle) {
        const QEL_STATUS code = ENG_attach_database(
            status_, 0, full.c_str(), handle, static_cast<uint16_t>(dpb.bytes().size()), dpb.bytes().data(), nullptr);
        remember(handle);
        return code;
    }
    QEL_STATUS detach(EngineHandle* handle) { return ENG_detach_database(status_, handle); }

    // Runs work in an engine context of the attachment (inside the
    // scheduler) -> 0, or the primary code it posted.
    template <typename Work>
    QEL_STATUS in_attachment(EngineHandle handle, Work work) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        EngineEntryGuard engine;
        return ENG_run_in_checked_context(status, handle, work);
    }

    // The i-th cluster code of the status vector (0: the primary one).
    std::vector<QEL_STATUS> codes() const {
        std::vector<QEL_STATUS> found;
        for (int i = 0; i + 1 < QEL_STATUS_LENGTH && status_[i] != STATUS_ARG_END; i += 2) {
            if (status_[i] == STATUS_ARG_CODE)
                found.push_back(status_[i + 1]);
            else if (status_[i] == STATUS_ARG_COUNTED)
                ++i;
        }
        return found;
    }

    std::map<std::string, std::string> users_;
    int lookups_ = 0;

private:
    void remember(EngineHandle* handle) {
        if (*handle)
            open_.push_back(*handle);
    }

    static std::string stored(const std::string& password) {
        char once[kPasswordHashLength + 1];
        char twice[kPasswordHashLength + 1];
        SECDB_hash_password(password, once);
        SECDB_hash_password(once, twice);
        return twice;
    }
    static void no_wait(int32_t) {}
    static void* link_attach(void* cookie, QEL_STATUS*) { return cookie; }
    static void link_detach(void*, void*) {}
    static UserLookup link_lookup(void* cookie, void*, const char* name, SecurityUserRow* row, QEL_STATUS*) {
        auto* self = static_cast<AttachTest*>(cookie);
        ++self->lookups_;
        const auto found = self->users_.find(name);
        if (found == self->users_.end())
            return UserLookup::not_found;
        row->user_id = 1;
        row->group_id = 1;
        row->password_null = false;
        std::strncpy(row->password, found->second.c_str(), kStoredPasswordBytes - 1);
        return UserLookup::found;
    }

    ScratchDir dir_{"attach"};
    std::string root_;
    ScopedEnv env_;
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    std::vector<EngineHandle> open_;
};

}  // namespace Kolvane::test
