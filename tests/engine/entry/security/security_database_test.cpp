// security_database_test.cpp: logins checked against the users of the
// security database, the store's one attachment, the identity a login
// gives, and the refusal of an ordinary user's attach to the security
// database file.
#include "engine/entry/security/security_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config/file_names.h"
#include "common/memory/scope_guard.h"
#include "engine/entry/security/security_classes.h"
#include "engine/entry/security/user_identity.h"
#include "engine/requests/catalogue/catalogue_stores.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"
#include "tests/engine/shared/engine_harness.h"

namespace Kolvane {
namespace {

// H and PASSWD as the client and the user tool make them.
std::string hash_of(const std::string& password) {
    // One byte more than the hash leaves room for the closing null, which the conversion to a
    // string needs.
    char hash[kPasswordHashLength + 1];
    EXPECT_TRUE(SECDB_hash_password(password, hash));
    return hash;
}
// What is stored is the hash of the hash. A login with a clear password is hashed twice before the
// comparison, one with H once.
std::string stored_of(const std::string& password) { return hash_of(hash_of(password)); }

// A USERS table in memory behind the store's link: counts attaches,
// detaches and lookups, fails on demand, and notices two lookups at once.
struct UsersTable {
    // One user as the table holds it. null_password is kept apart from an empty password, because
    // the two must reach the caller differently.
    struct Row {
        int32_t uid = 0, gid = 0;
        bool null_password = false;
        std::string password;
    };
    // Filled before any login starts and only read after that, so the parallel logins need no lock
    // on it. The counters change during the lookups and are atomic.
    std::map<std::string, Row> rows;
    std::atomic<int> attaches{0}, detaches{0}, lookups{0}, overlaps{0};
    std::atomic<bool> fail_attach{false}, fail_next_lookup{false};
    std::atomic<int> inside{0};
    // Its address serves as the attachment handle. The value means nothing; the pointer just must
    // not be null, which is what a failed attach returns.
    int handle = 1;

    static void* attach(void* cookie, QEL_STATUS* status) {
        auto* table = static_cast<UsersTable*>(cookie);
        // This switch stays on until the test clears it, so every attach fails meanwhile. A failed
        // attach is not counted.
        if (table->fail_attach) {
            status[0] = 1;
            status[1] = qel_io_error;
            return nullptr;
        }
        ++table->attaches;
        return &table->handle;
    }
    static UserLookup lookup(void* cookie, void*, const char* name, SecurityUserRow* row, QEL_STATUS* status) {
        auto* table = static_cast<UsersTable*>(cookie);
        // fetch_add returns the number of lookups already running. Zero means this one is alone;
        // with a second thread inside it returns 1 and the overlap is counted.
        if (table->inside.fetch_add(1) != 0)
            ++table->overlaps;
        // The guard takes the count back on each of the returns below, including the failing one.
        // Otherwise a single failed lookup would make all later ones look like overlaps.
        auto leave = make_scope_guard([&] { --table->inside; });
        ++table->lookups;
        // exchange reads and clears the switch in one step, so exactly one lookup fails and the
        // next one works again.
        if (table->fail_next_lookup.exchange(false)) {
            status[0] = 1;
            status[1] = qel_io_error;
            return UserLookup::failed;
        }
        // The comparison is exact, so a login as ann finds ANN only if the name was put into upper
        // case before it got here.
        const auto found = table->rows.find(name);
        if (found == table->rows.end())
            return UserLookup::not_found;
        row->user_id = found->second.uid;
        row->group_id = found->second.gid;
        row->password_null = found->second.null_password;
        // For a null password the row's buffer is left untouched. If the caller passes a buffer
        // that still holds another user's password, that password stays visible in it.
        if (!row->password_null)
            std::strncpy(row->password, found->second.password.c_str(), kStoredPasswordBytes - 1);
        return UserLookup::found;
    }
    // Only counts. The handle belongs to the table and there is nothing to free.
    static void detach(void* cookie, void*) { ++static_cast<UsersTable*>(cookie)->detaches; }
};

std::atomic<int> g_waits{0};
std::atomic<int32_t> g_last_delay{-1};
// Takes the place of the real delay after a refused login, so the tests do not wait. The hook gets
// no cookie, which is why the counters are globals.
void record_wait(int32_t milliseconds) {
    ++g_waits;
    g_last_delay = milliseconds;
}

class Logins : public ::testing::Test {
protected:
    Logins() {
        table_.rows["SYSDBA"] = {0, 0, false, stored_of("masterkey")};
        // The user id does not fit into 16 bits, so an id narrowed on the way out would be
        // noticed.
        table_.rows["ANN"] = {70000, 20, false, stored_of("secret")};
        // As the user tool writes it: PASSWD padded to its column's length.
        table_.rows["TOOL"] = {5, 5, false, stored_of("toolpass") + std::string(23, ' ')};
        table_.rows["NULLY"] = {6, 6, true, ""};
        // Ten characters of the right double hash. The comparison must not settle for the part
        // that is there.
        table_.rows["SHORTY"] = {7, 7, false, stored_of("short").substr(0, 10)};
        SecurityDatabaseLink link{&UsersTable::attach, &UsersTable::lookup, &UsersTable::detach, &table_};
        SECDB_install_link(&link);
        SECDB_install_failure_wait(&record_wait);
        g_waits = 0;
        SECDB_retain();  // a database of the test is open
    }
    ~Logins() override {
        // The release comes first because giving up the last database closes the attachment
        // through the link's detach. The link and its table must still be in place then.
        SECDB_release();
        SECDB_install_link(nullptr);
        SECDB_install_failure_wait(nullptr);
    }

    struct Result {
        QEL_STATUS code;
        std::string name;
        int32_t uid;
    };
    Result login(const char* name, const char* password, const char* hashed) {
        // The buffer starts out empty, so a login refused before its name was accepted shows as an
        // empty name and not as leftover bytes.
        char name_out[kUserNameBytes] = {};
        int32_t uid = 0, gid = 0, node = 0;
        const QEL_STATUS code =
            harness_.error_of([&] { SECDB_verify_user(name, password, hashed, name_out, &uid, &gid, &node); });
        return {code, name_out, uid};
    }

    test::EngineHarness harness_;
    UsersTable table_;
};

// A refused login still hands back the name in upper case, except for the 129-byte name, which
// comes back empty. A password and a hash together are refused even when both are right.
TEST_F(Logins, TheLoginTable) {
    const std::string h = hash_of("secret");
    const std::string vq_h = "Vq" + h;
    const std::string long_name(129, 'A');
    const std::string longest_name(128, 'A');
    const struct {
        const char* what;
        const char* name;
        const char* password;
        const char* hashed;
        // Only the first eight characters of a password count: toolpass has exactly eight, so
        // toolpassXYZ gives the same hash and is accepted.
        QEL_STATUS code;
        const char* canonical;
    } cases[] = {
        {"clear password", "ANN", "secret", nullptr, 0, "ANN"},
        {"lower-case name", "ann", "secret", nullptr, 0, "ANN"},
        {"H alone", "ANN", nullptr, h.c_str(), 0, "ANN"},
        {"Vq + H", "ANN", nullptr, vq_h.c_str(), 0, "ANN"},
        {"differs after the eighth character", "TOOL", "toolpassXYZ", nullptr, 0, "TOOL"},
        {"SYSDBA", "sysdba", "masterkey", nullptr, 0, "SYSDBA"},
        {"a user-tool row", "TOOL", "toolpass", nullptr, 0, "TOOL"},
        {"both password and hash", "ANN", "secret", h.c_str(), qel_login, "ANN"},
        {"neither", "ANN", nullptr, nullptr, qel_login, "ANN"},
        {"wrong password", "ANN", "Secret", nullptr, qel_login, "ANN"},
        {"hash of another length", "ANN", nullptr, "Vq", qel_login, "ANN"},
        {"the double hash itself", "ANN", nullptr, stored_of("secret").c_str(), qel_login, "ANN"},
        {"unknown user", "NOBODY", "secret", nullptr, qel_login, "NOBODY"},
        {"null PASSWD", "NULLY", "", nullptr, qel_login, "NULLY"},
        {"short PASSWD", "SHORTY", "short", nullptr, qel_login, "SHORTY"},
        {"the internal credential proves nothing", "authenticator", "quib", nullptr, qel_login, "AUTHENTICATOR"},
        {"129-byte name", long_name.c_str(), "secret", nullptr, qel_login, ""},
        {"128-byte name, unknown", longest_name.c_str(), "secret", nullptr, qel_login, longest_name.c_str()},
    };
    for (const auto& c : cases) {
        // Reset for each case, so that the count tells whether this login alone was delayed.
        g_waits = 0;
        const Result result = login(c.name, c.password, c.hashed);
        EXPECT_EQ(result.code, c.code) << c.what;
        EXPECT_EQ(result.name, c.canonical) << c.what;
        // Every refusal answers after the delay, and only a refusal.
        EXPECT_EQ(g_waits.load(), c.code ? 1 : 0) << c.what;
    }
    EXPECT_EQ(g_last_delay.load(), 1000) << "LoginFailureDelay defaults to one second";
    EXPECT_EQ(login("ANN", "secret", nullptr).uid, 70000) << "user ids are 32-bit";
}

TEST_F(Logins, ARefusedNameIsNeverLookedUp) {
    const std::string long_name(129, 'A');
    // The counter is compared before and after, because both refusals must be decided from the
    // arguments alone: the first by the name's length, the second by having a password and a hash
    // at once.
    const int before = table_.lookups;
    EXPECT_EQ(login(long_name.c_str(), "secret", nullptr).code, qel_login);
    EXPECT_EQ(login("ANN", "secret", "x").code, qel_login);
    EXPECT_EQ(table_.lookups.load(), before);
}

TEST_F(Logins, ANullPasswordAfterAnotherLoginIsRefused) {
    // This login has to succeed, so that a row with ANN's password has just been used. NULLY is
    // then tried with the same password, which would match if the old row were still there.
    ASSERT_EQ(login("ANN", "secret", nullptr).code, 0);
    // The row of the lookup before must not lend NULLY its password.
    EXPECT_EQ(login("NULLY", "secret", nullptr).code, qel_login);
}

TEST_F(Logins, WithoutASecurityDatabaseTheLoginFailsWith653) {
    table_.fail_attach = true;
    // The code differs from qel_login: the user was not refused, the check could not be made.
    EXPECT_EQ(login("ANN", "secret", nullptr).code, qel_psw_attach);
    EXPECT_FALSE(SECDB_attached());
    table_.fail_attach = false;
    // The failure must not be remembered. With the switch off, the very next login attaches and
    // succeeds without any reset.
    EXPECT_EQ(login("ANN", "secret", nullptr).code, 0);
}

TEST_F(Logins, AFailedLookupDetachesAndTheNextLoginAttachesAnew) {
    ASSERT_EQ(login("ANN", "secret", nullptr).code, 0);
    // Pins the starting point, so that the second attach below is known to follow from the failed
    // lookup.
    ASSERT_EQ(table_.attaches.load(), 1);
    table_.fail_next_lookup = true;
    // The attachment is given up with the error instead of being kept for the next login, hence
    // one detach and nothing attached.
    EXPECT_EQ(login("ANN", "secret", nullptr).code, qel_psw_attach);
    EXPECT_EQ(table_.detaches.load(), 1);
    EXPECT_FALSE(SECDB_attached());
    EXPECT_EQ(login("ANN", "secret", nullptr).code, 0);
    EXPECT_EQ(table_.attaches.load(), 2);
}

TEST_F(Logins, AHundredLoginsShareOneAttachmentClosedWithTheLastOtherDatabase) {
    // The fixture already holds one reference, so this makes two. The releases below take the
    // count to one, where the attachment stays, and to zero, where it closes.
    SECDB_retain();  // a second database
    // Odd rounds log in as ANN and even ones as SYSDBA, so the attachment is shared across users
    // and not just repeated for one.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(login(i % 2 ? "ANN" : "SYSDBA", i % 2 ? "secret" : "masterkey", nullptr).code, 0) << i;
    EXPECT_EQ(table_.attaches.load(), 1);
    SECDB_release();
    EXPECT_TRUE(SECDB_attached()) << "another database is still open";
    SECDB_release();
    EXPECT_FALSE(SECDB_attached());
    EXPECT_EQ(table_.detaches.load(), 1);
    SECDB_retain();  // for the fixture's own release
}

// No login precedes the threads, so they also compete for the first attach. A single attach in the
// end shows that this step is serialised too.
TEST_F(Logins, EightParallelLoginsAreSerialisedAndAllSucceed) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Each login has its own buffers on the thread's stack; only the atomic counter is
                // shared.
                char name_out[kUserNameBytes];
                int32_t uid = 0, gid = 0, node = 0;
                SECDB_verify_user("ann", "secret", nullptr, name_out, &uid, &gid, &node);
                if (std::strcmp(name_out, "ANN") == 0 && uid == 70000)
                    ++good;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Eight threads of 20 logins make 160. A login counts only with both the right name and the
    // right id, so mixed-up rows would lower the sum.
    EXPECT_EQ(good.load(), 160);
    EXPECT_EQ(table_.overlaps.load(), 0);
    EXPECT_EQ(table_.attaches.load(), 1);
}

// ---- the identity a login gives ----

TEST_F(Logins, IdentifyingTheUserOfACreate) {
    AttachmentRecord* attachment = harness_.attachment();
    // Also runs when an assertion leaves the test early, so the harness never keeps an identity
    // from here.
    auto release = make_scope_guard([&] { SECCL_release_identity(attachment); });
    const struct {
        const char* what;
        LoginRequest login;
        QEL_STATUS code;
        const char* name;
        // Creating a database makes the user its owner, so SYSDBA carries both flags. An internal
        // create has the owner flag without any user name.
        uint16_t flags;
    } cases[] = {
        {"a user", {.create = true, .user_name = "ann", .password = "secret"}, 0, "ANN", USR_owner},
        {"SYSDBA",
         {.create = true, .user_name = "SYSDBA", .password = "masterkey"},
         0,
         "SYSDBA",
         USR_sysdba | USR_owner},
        {"no user name", {.create = true, .password = "secret"}, qel_login, nullptr, 0},
        {"no password", {.create = true, .user_name = "ANN"}, qel_login, nullptr, 0},
        {"empty password", {.create = true, .user_name = "ANN", .password = ""}, qel_login, nullptr, 0},
        {"internal", {.create = true, .internal = true}, 0, nullptr, USR_owner},
    };
    for (const auto& c : cases) {
        // Identity and name from the previous case are removed first. Otherwise a refused login
        // could seem to have left an identity behind, or the internal one a name.
        SECCL_release_identity(attachment);
        attachment->user_name = nullptr;
        const int lookups = table_.lookups;
        EXPECT_EQ(harness_.error_of([&] { SECCL_identify_user(harness_.context(), c.login); }), c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(attachment->user_identity, nullptr) << c.what;
            // The null test comes before the look at the first character. An empty password is
            // treated like a missing one and must not cost a lookup.
            if (!c.login.password || !*c.login.password || !c.login.user_name) {
                EXPECT_EQ(table_.lookups.load(), lookups) << c.what << ": refused without a look-up";
            }
            continue;
        }
        ASSERT_NE(attachment->user_identity, nullptr) << c.what;
        EXPECT_STREQ(attachment->user_identity->role, "NONE") << c.what;
        EXPECT_EQ(attachment->user_flags, c.flags) << c.what;
        if (c.name) {
            ASSERT_NE(attachment->user_name, nullptr) << c.what;
            EXPECT_EQ(attachment->user_name->view(), c.name) << c.what;
        } else {
            // An internal create has no user behind it: no name, and -1 in place of a user id.
            EXPECT_EQ(attachment->user_name, nullptr) << c.what;
            EXPECT_EQ(attachment->user_identity->user_id, -1) << c.what;
        }
    }
}

// ---- the security database file ----

TEST_F(Logins, AnOrdinaryUsersAttachToTheSecurityDatabaseIsRefused) {
    // The root (and so the security database) is the harness's directory
    // for the test.
    char previous[KO_PATH_LENGTH];
    vtd__path_in_root(previous, "");
    vtd__set_directory_override(0, harness_.directory().c_str());
    // The former root is put back however the test ends, since the override would otherwise hold
    // for the tests after it.
    auto restore = make_scope_guard([&] { vtd__set_directory_override(0, previous); });
    char path[KO_PATH_LENGTH];
    SECDB_get_path(path);
    ASSERT_EQ(std::string(path), harness_.path("security.kvb"));
    // The file must exist, so that the symbolic link and the path through sub lead to something
    // real. The directory sub has to exist for the same reason.
    std::ofstream(path) << "x";
    std::ofstream(harness_.path("other.kdb")) << "x";
    ASSERT_EQ(::mkdir(harness_.path("sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path, harness_.path("link.kdb").c_str()), 0);
    // An alias names the file as the attach resolves it.
    std::ofstream(harness_.path("aliases.conf")) << "users = " << harness_.path("sub/../security.kvb") << "\n";
    char aliased[KO_PATH_LENGTH] = {};
    ASSERT_TRUE(FNAME_resolve_alias("users", aliased));

    UserIdentity ann;
    std::strcpy(ann.name, "ANN");
    UserIdentity sysdba;
    std::strcpy(sysdba.name, "SYSDBA");
    sysdba.flags = USR_sysdba;
    // The refusal goes by the file reached and not by the spelling: a detour, a link and an alias
    // are refused like the path itself. Another file in the same directory is open to ANN.
    const struct {
        const char* what;
        std::string file;
        const UserIdentity* user;
        // An internal attach comes without an identity, so this flag has to be enough by itself.
        bool internal;
        QEL_STATUS code;
    } cases[] = {
        {"its path", path, &ann, false, qel_adm_task_denied},
        {"another path to it", harness_.path("sub/../security.kvb"), &ann, false, qel_adm_task_denied},
        {"a symbolic link", harness_.path("link.kdb"), &ann, false, qel_adm_task_denied},
        {"an alias", aliased, &ann, false, qel_adm_task_denied},
        {"SYSDBA", path, &sysdba, false, 0},
        {"internal", path, nullptr, true, 0},
        {"another database", harness_.path("other.kdb"), &ann, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(harness_.error_of([&] { SECDB_check_attach(c.file.c_str(), c.user, c.internal); }), c.code) << c.what;
}

}  // namespace
}  // namespace Kolvane

namespace Kolvane {
namespace {

// ---- the identity of an attach to a database with its catalogue ----

class AttachIdentity : public test::NewDatabaseTest {
protected:
    // CLERK is a user here and SetUp stores a role of the same name, which sets up the conflict
    // the test looks for.
    AttachIdentity() {
        table_.rows["ANN"] = {1, 1, false, stored_of("annpass")};
        table_.rows["JOE"] = {2, 2, false, stored_of("joepass")};
        table_.rows["CLERK"] = {3, 3, false, stored_of("clerkpass")};
        table_.rows["SYSDBA"] = {0, 0, false, stored_of("masterkey")};
        SecurityDatabaseLink link{&UsersTable::attach, &UsersTable::lookup, &UsersTable::detach, &table_};
        SECDB_install_link(&link);
        SECDB_install_failure_wait(&record_wait);
    }
    ~AttachIdentity() override {
        // The identity is released while the attachment still exists and before the link is taken
        // away.
        SECCL_release_identity(context()->attachment);
        SECDB_install_link(nullptr);
        SECDB_install_failure_wait(nullptr);
    }
    void SetUp() override {
        // The database is created here and not in the constructor, because ASSERT macros return
        // from the function and cannot be used in a constructor. ANN creates it and so becomes its
        // owner.
        ASSERT_EQ(create("ANN"), 0);
        TransactionRecord* system = TRN_init_system_transaction(context());
        CatalogueStore roles(context(), system, "RDB$ROLES", {"RDB$ROLE_NAME", "RDB$OWNER_NAME"});
        for (const char* role : {"CLERK", "BOSS", "SYSDBA"}) {
            // The numbers are positions in the field list given above: 0 is the role's name, 1 its
            // owner.
            roles.set_text(0, role);
            roles.set_text(1, "ANN");
            roles.store();
        }
        CatalogueStore members(context(), system, "RDB$USER_PRIVILEGES",
                               {"RDB$USER", "RDB$PRIVILEGE", "RDB$RELATION_NAME", "RDB$USER_TYPE", "RDB$OBJECT_TYPE"});
        // The one membership stored: JOE belongs to BOSS. CLERK and SYSDBA exist as roles without
        // members.
        members.set_text(0, "JOE");
        members.set_text(1, "M");
        members.set_text(2, "BOSS");
        members.set_number(3, 8);
        members.set_number(4, 13);
        members.store();
    }

    UsersTable table_;
};

// An unusable role does not fail the login: JOE asking for CLERK or for a role that does not exist
// is let in with NONE. A user named like a role is refused despite the right password, while
// SYSDBA is exempt.
TEST_F(AttachIdentity, TheRoleTheOwnerAndALoginNamedLikeARole) {
    const struct {
        const char* what;
        const char* user;
        const char* password;
        const char* role;
        QEL_STATUS code;
        const char* active_role;
        uint16_t flags;
    } cases[] = {
        {"a user without a role", "joe", "joepass", nullptr, 0, "NONE", 0},
        {"the database's owner", "ann", "annpass", nullptr, 0, "NONE", USR_owner},
        {"a role the user is a member of", "joe", "joepass", "BOSS", 0, "BOSS", 0},
        {"a role the user is no member of", "joe", "joepass", "CLERK", 0, "NONE", 0},
        {"a role that does not exist", "joe", "joepass", "NOBODY", 0, "NONE", 0},
        {"role NONE", "joe", "joepass", "none", 0, "NONE", 0},
        {"a login named like a role", "clerk", "clerkpass", nullptr, qel_login_same_as_role_name, "", 0},
        {"SYSDBA, though a role has the name", "sysdba", "masterkey", nullptr, 0, "NONE", USR_sysdba},
        {"a wrong password", "joe", "annpass", nullptr, qel_login, "", 0},
    };
    for (const auto& c : cases) {
        // Each case starts without an identity, so the null check after a refusal says something
        // about this login.
        SECCL_release_identity(context()->attachment);
        // create is not set, so ANN's owner flag must come from the database itself and not from
        // the request.
        LoginRequest login{.user_name = c.user, .password = c.password, .role_name = c.role};
        EXPECT_EQ(error_of([&] { SECCL_identify_user(context(), login); }), c.code) << c.what;
        const UserIdentity* identity = context()->attachment->user_identity;
        if (c.code) {
            EXPECT_EQ(identity, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(identity, nullptr) << c.what;
        EXPECT_STREQ(identity->role, c.active_role) << c.what;
        EXPECT_EQ(identity->flags, c.flags) << c.what;
        // The attachment's copy of the flags must match the identity's, since either may be
        // consulted.
        EXPECT_EQ(context()->attachment->user_flags, c.flags) << c.what;
        EXPECT_EQ(context()->attachment->database_class, nullptr) << c.what << ": RDB$DATABASE names no class";
    }
}

}  // namespace
}  // namespace Kolvane
